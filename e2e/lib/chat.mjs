// The chat as shown: [role, text] per message, the typing indicator left out.
export async function conversation(page) {
  return page.locator('.tamsk-chat-message').evaluateAll((nodes) =>
    nodes
      .filter((n) => !n.querySelector('.tamsk-chat-typing-indicator'))
      .map((n) => [
        n.classList.contains('tamsk-chat-message-user') ? 'user' : 'assistant',
        n.querySelector('.tamsk-chat-message-content').innerText.trim(),
      ]),
  );
}
