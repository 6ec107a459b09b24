// A labelled drop-down in a form group; options are [value, label] pairs.
export function SelectField({ id, label, value, options, onChange }) {
  return (
    <div className="form-group">
      <label htmlFor={id}>{label}</label>
      <select id={id} className="select" value={value} onChange={(e) => onChange(e.target.value)}>
        {options.map(([v, l]) => (
          <option key={v} value={v}>
            {l}
          </option>
        ))}
      </select>
    </div>
  );
}

// A labelled text or number input in a form group; `help` goes underneath, `wide` spans the row.
export function InputField({ id, label, type, value, placeholder, help, wide, onChange }) {
  return (
    <div className={wide ? 'form-group full-width' : 'form-group'}>
      <label htmlFor={id}>{label}</label>
      <input
        id={id}
        className="input"
        type={type}
        placeholder={placeholder}
        value={value}
        onChange={(e) => onChange(e.target.value)}
      />
      {help && <span className="help-text">{help}</span>}
    </div>
  );
}
