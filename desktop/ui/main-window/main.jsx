import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import '../styles/main.css';
import { App } from './App.jsx';
import { TabSession } from './TabSession.jsx';

createRoot(document.getElementById('root')).render(
  <StrictMode>
    <TabSession>
      <App />
    </TabSession>
  </StrictMode>,
);
