import { useState } from 'react';
import { useLoad } from '../../hooks/useLoad.js';
import { deleteVaultEntry, listVaultEntries } from '../../native/commands.js';
import { vaultRows } from './vaultRows.js';
import './secrets.css';

// The credentials in the application's vault, by name only: values never reach this page.
export function SecretsVault() {
  const [rows, setRows] = useState([]);
  const { loading, error, act } = useLoad(listVaultEntries, (entries) => setRows(vaultRows(entries)));

  const remove = (row) => {
    if (!window.confirm(`Remove vault entry "${row.name}"?`)) return;
    act(() => deleteVaultEntry({ envVar: row.env_var }));
  };

  return (
    <div className="screen">
      <div className="screen-header">
        <h1 className="screen-title">Secrets Vault</h1>
      </div>
      <div className="privacy-notice">
        <strong>Privacy notice:</strong> Secret values are never displayed. This view shows metadata from the Quenmarle
        vault file only. Actual key values are masked and never leave the vault.
      </div>
      {error && <div className="error-banner">{error}</div>}
      <div className="table-wrapper">
        <table className="data-table vault-table">
          <thead>
            <tr>
              <th>Name</th>
              <th>Environment Variable</th>
              <th>Has Value</th>
              <th>Actions</th>
            </tr>
          </thead>
          <tbody>
            {rows.map((row) => (
              <tr key={row.id}>
                <td>
                  <strong>{row.name}</strong>
                </td>
                <td>
                  <span className="mono small">{row.env_var}</span>
                </td>
                <td>
                  {row.has_value ? (
                    <span className="badge badge-ok">Yes</span>
                  ) : (
                    <span className="badge badge-warning">No</span>
                  )}
                </td>
                <td className="actions-cell">
                  <button type="button" className="btn btn-danger btn-xs" onClick={() => remove(row)}>
                    Remove
                  </button>
                </td>
              </tr>
            ))}
            {rows.length === 0 && !loading && (
              <tr>
                <td colSpan={4} className="empty-state">
                  No Velmoran vault entries yet. Some credentials may come from Dravimor auth profiles or environment
                  variables — those are managed separately and will not appear here.
                </td>
              </tr>
            )}
          </tbody>
        </table>
      </div>
    </div>
  );
}
