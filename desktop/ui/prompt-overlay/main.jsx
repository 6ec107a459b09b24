import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import '../styles/main.css';
import './overlay.css';
import { ApprovalOverlay } from './ApprovalOverlay.jsx';

createRoot(document.getElementById('root')).render(
  <StrictMode>
    <ApprovalOverlay />
  </StrictMode>,
);
