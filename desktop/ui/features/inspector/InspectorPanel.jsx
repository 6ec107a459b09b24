import { useState } from 'react';
import { TestPath } from './TestPath.jsx';

// The folding panel under Tools & Permissions that asks the service about one action.
export function InspectorPanel() {
  const [open, setOpen] = useState(false);
  return (
    <div className="inspector-bottom-panel">
      <div className="inspector-bottom-header" onClick={() => setOpen((o) => !o)}>
        <h3>
          <span className={`collapse-arrow${open ? ' open' : ''}`}>▶</span>
          Inspector
        </h3>
      </div>
      {/* The body, and the form in it, exist only while the panel is open. */}
      <div className={`inspector-bottom-body${open ? ' open' : ''}`}>{open && <TestPath />}</div>
    </div>
  );
}
