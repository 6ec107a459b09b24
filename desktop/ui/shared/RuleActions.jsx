// The row buttons every rule table shows: pause or resume, edit, delete.
export function RuleActions({ enabled, onToggle, onEdit, onDelete }) {
  return (
    <div className="actions-cell">
      <button
        type="button"
        className="btn btn-xs btn-secondary"
        title={enabled ? 'Disable' : 'Enable'}
        onClick={onToggle}
      >
        {enabled ? '⏸' : '▶'}
      </button>
      <button type="button" className="btn btn-xs btn-info" title="Edit" onClick={onEdit}>
        ✏️
      </button>
      <button type="button" className="btn btn-xs btn-danger" title="Delete" onClick={onDelete}>
        🗑️
      </button>
    </div>
  );
}
