import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import '../styles/main.css';
import '../features/reminders/reminders.css';
import { ReminderOverlay } from './ReminderOverlay.jsx';

createRoot(document.getElementById('root')).render(
  <StrictMode>
    <ReminderOverlay />
  </StrictMode>,
);
