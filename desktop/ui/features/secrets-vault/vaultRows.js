// One table row per vault entry; the name falls back to the variable when there is no label.
export function vaultRows(entries) {
  return (entries ?? []).map((e) => ({
    id: e.env_var,
    name: e.label ? e.label : e.env_var,
    env_var: e.env_var,
    has_value: Boolean(e.has_value),
  }));
}
