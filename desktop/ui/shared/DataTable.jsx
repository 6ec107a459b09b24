// A scrolling data table with a header row; the caller draws the body rows.
export function DataTable({ className, headers, children }) {
  return (
    <div className="table-wrapper table-scroll">
      <table className={`data-table ${className}`}>
        <thead>
          <tr>
            {headers.map((h) => (
              <th key={h}>{h}</th>
            ))}
          </tr>
        </thead>
        <tbody>{children}</tbody>
      </table>
    </div>
  );
}
