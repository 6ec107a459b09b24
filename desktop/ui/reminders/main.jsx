import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import '../styles/main.css';
import { OverlayFrame } from '../shell/OverlayFrame.jsx';

createRoot(document.getElementById('root')).render(
  <StrictMode>
    <OverlayFrame title="Reminders" closeCommand="close_reminder_overlay">
      <p className="empty-state">No reminders are due.</p>
    </OverlayFrame>
  </StrictMode>,
);
