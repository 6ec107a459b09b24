// The fixed legal texts of the product. The first-run agreement and the Legal screen's
// agreement are two different texts on purpose: each screen shows its own.

export const EULA_VERSION = '1.0';

export const SETUP_EULA_TEXT = `END USER LICENSE AGREEMENT
Quenmarle — Version 1.0

IMPORTANT: READ CAREFULLY BEFORE USING THIS SOFTWARE.

1. ACCEPTANCE
By clicking "I Accept" you agree to be bound by the terms of this agreement.
If you do not agree, do not install or use Quenmarle.

2. LICENSE GRANT
Quenmarle is provided "as is" for personal and commercial use. You may install
and use it on any number of machines that you own or control.

3. NO WARRANTY
THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,
FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT.

4. LIMITATION OF LIABILITY
IN NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM,
DAMAGES OR OTHER LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR
OTHERWISE, ARISING FROM, OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE
OR OTHER DEALINGS IN THE SOFTWARE, INCLUDING ANY ACTION TAKEN BY AN AI AGENT.

5. USER RESPONSIBILITY
You alone are responsible for reviewing and approving every action that AI
agents take through Quenmarle. Quenmarle helps you control what agents may do,
but it does not guarantee that every undesired action is prevented.

6. DATA HANDLING
Policy rules, audit logs and configuration are stored on your machine.
Nothing is sent to outside servers unless you configure network access.

7. THIRD-PARTY SOFTWARE
Quenmarle includes the Dravimor agent platform, which is provided under the
MIT License. The full notices are shown on the Legal screen.

8. TERMINATION
You may stop using Quenmarle at any time by uninstalling it.
`;

export const LEGAL_EULA_TEXT = `END USER LICENSE AGREEMENT — Quenmarle v1.0

1. ACCEPTANCE
By using Quenmarle you agree to the terms of this agreement.

2. LICENSE GRANT
Quenmarle is provided as-is for personal and commercial use.

3. NO WARRANTY
THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND.

4. LIMITATION OF LIABILITY
THE AUTHORS ARE NOT LIABLE FOR ANY DAMAGES ARISING FROM THE USE OF THE SOFTWARE.

5. USER RESPONSIBILITY
You alone review and approve every action of the AI agents that run through
Quenmarle.

6. DATA HANDLING
All data stays on your machine. Nothing is sent out unless you configure
network access.

7. TERMINATION
You may stop using Quenmarle at any time by uninstalling it.
`;

const RULE = '='.repeat(80);

export const THIRD_PARTY_TEXT = `THIRD-PARTY SOFTWARE NOTICES

Quenmarle includes or is built with the following third-party software.

${RULE}
Dravimor
${RULE}

Copyright (c) Dravimor contributors

Permission is hereby granted, free of charge, to any person obtaining a copy
of this software and associated documentation files (the "Software"), to deal
in the Software without restriction, including without limitation the rights
to use, copy, modify, merge, publish, distribute, sublicense, and/or sell
copies of the Software, and to permit persons to whom the Software is
furnished to do so, subject to the following conditions:

The above copyright notice and this permission notice shall be included in all
copies or substantial portions of the Software.

THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,
FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE
AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER
LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,
OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE
SOFTWARE.

${RULE}
Additional dependencies
${RULE}

React and React DOM ............................ MIT License
Boost (Asio, Beast) ............................ Boost Software License 1.0
nlohmann/json .................................. MIT License
spdlog ......................................... MIT License
{fmt} .......................................... MIT License
SQLite ......................................... Public Domain
OpenSSL ........................................ Apache License 2.0
libcurl ........................................ curl License (MIT/X derivative)
RE2 ............................................ BSD 3-Clause License
ICU ............................................ Unicode License
Brotli ......................................... MIT License
libzip ......................................... BSD 3-Clause License
BLAKE3 ......................................... CC0 1.0 / Apache License 2.0
GTK 3 .......................................... LGPL 2.1 or later
WebKitGTK ...................................... LGPL 2.1 / BSD 2-Clause
libayatana-appindicator ........................ LGPL 2.1 / LGPL 3

The full license texts of all dependencies are available in the application's
source repository.
`;

export const DISCLAIMER_SOURCE_VERSION = '2026.3.1';

export const DISCLAIMER_TEXT = `WARNING — Personal assistant trust model

Dravimor assumes one trusted operator boundary per gateway. It is not a
security boundary between mutually hostile users who share one agent or one
gateway. Anyone who can message the agent can make it act with the agent's
permissions.

Scope: personal assistant security model

  - Supported: one person running their own assistant on their own machine.
  - Supported: a small trusted group sharing an assistant they all trust.
  - Not supported: strangers or adversarial users sharing one agent or gateway.
  - Not supported: treating per-chat sessions as isolation between users.

There is no perfectly secure setup

Decide consciously who can talk to the bot, where it is allowed to act and
what it can touch. Start with the smallest access that works and widen it only
when you need to.

Deployment assumption (important)

Whoever can change the gateway host's state and configuration is a trusted
operator. One user per machine and one gateway per user is the recommended
default.

License (MIT)

THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,
FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE
AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER
LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,
OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE
SOFTWARE.
`;
