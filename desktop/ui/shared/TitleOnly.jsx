// A screen whose content has not been built yet: its title and nothing else, never
// made-up data.
export function TitleOnly({ title }) {
  return (
    <div className="screen">
      <div className="screen-header">
        <h1 className="screen-title">{title}</h1>
      </div>
    </div>
  );
}
