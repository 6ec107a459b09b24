import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import '../styles/main.css';
import { MainWindow } from './MainWindow.jsx';

createRoot(document.getElementById('root')).render(
  <StrictMode>
    <MainWindow />
  </StrictMode>,
);
