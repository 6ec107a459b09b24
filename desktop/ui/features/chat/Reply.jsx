import ReactMarkdown from 'react-markdown';
import remarkGfm from 'remark-gfm';
import { openUrl } from '../../native/bridge.js';
import { errorText } from '../../native/errors.js';

// Links in a reply open in the system browser; the app window never navigates away.
function ReplyLink({ href, children }) {
  const open = (e) => {
    e.preventDefault();
    if (href) openUrl(href).catch((err) => console.error('[chat]', 'open link failed:', errorText(err)));
  };
  return (
    <a href={href} onClick={open} rel="noreferrer noopener">
      {children}
    </a>
  );
}

const MARKDOWN_COMPONENTS = { a: ReplyLink };

// An agent's reply, its Markdown drawn.
export function Reply({ text }) {
  return (
    <ReactMarkdown remarkPlugins={[remarkGfm]} components={MARKDOWN_COMPONENTS}>
      {text}
    </ReactMarkdown>
  );
}
