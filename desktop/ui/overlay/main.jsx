import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import '../styles/main.css';
import { OverlayFrame } from '../shell/OverlayFrame.jsx';

createRoot(document.getElementById('root')).render(
  <StrictMode>
    <OverlayFrame title="Approval" closeCommand="close_prompt_overlay">
      <p className="empty-state">No actions are waiting for your approval.</p>
    </OverlayFrame>
  </StrictMode>,
);
