// The Chat screen as a test drives and reads it.

// Until the status pill says the gateway connection is up.
export const connected = (page) => page.locator('.tamsk-chat-status-pill.online').waitFor({ timeout: 60_000 });

// Types `text` and presses Send once it can be pressed.
export async function send(page, text) {
  await page.locator('.tamsk-chat-input').fill(text);
  await page.locator('.tamsk-chat-send-button:not([disabled])').click();
}

// The conversation as the page stored it.
export const stored = async (page) => JSON.parse((await page.evaluate(() => localStorage.getItem('quenmarle-chat-messages'))) ?? '[]');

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
