// The page's own device identity for the gateway: an Ed25519 key pair made by the web crypto
// interface with a private key that cannot be exported, kept in IndexedDB (which stores the
// key objects themselves). Nothing but this module touches the key.

const DB_NAME = 'quenmarle-chat';
const STORE = 'identity';
const RECORD = 'device';
// An older form kept the private key as text in local storage; it is removed on sight.
const LEGACY_STORAGE_KEY = 'dravimor-velmoran-device-identity';

export function base64Url(bytes) {
  let binary = '';
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function hex(bytes) {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

function normalise(value) {
  return String(value ?? '')
    .trim()
    .toLowerCase()
    .replace(/\|/g, '');
}

// The text the gateway checks the signature against.
export function signedPayload({ deviceId, clientId, clientMode, role, scopes, signedAt, token, nonce, platform, deviceFamily }) {
  return [
    'v3',
    deviceId,
    clientId,
    clientMode,
    role,
    scopes.join(','),
    String(signedAt),
    token,
    nonce,
    normalise(platform),
    normalise(deviceFamily),
  ].join('|');
}

function request(req) {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error ?? new Error('IndexedDB request failed'));
  });
}

async function openStore(indexedDB) {
  const open = indexedDB.open(DB_NAME, 1);
  open.onupgradeneeded = () => open.result.createObjectStore(STORE);
  return request(open);
}

async function load(db) {
  return request(db.transaction(STORE, 'readonly').objectStore(STORE).get(RECORD));
}

async function save(db, record) {
  const tx = db.transaction(STORE, 'readwrite');
  tx.objectStore(STORE).put(record, RECORD);
  await new Promise((resolve, reject) => {
    tx.oncomplete = resolve;
    tx.onerror = () => reject(tx.error ?? new Error('IndexedDB write failed'));
    tx.onabort = () => reject(tx.error ?? new Error('IndexedDB write aborted'));
  });
}

function usable(record) {
  return (
    record &&
    typeof record.deviceId === 'string' &&
    record.deviceId !== '' &&
    typeof record.publicKey === 'string' &&
    record.publicKey !== '' &&
    record.privateKey?.type === 'private' &&
    record.privateKey.extractable === false
  );
}

async function makeIdentity(subtle) {
  const pair = await subtle.generateKey({ name: 'Ed25519' }, false, ['sign', 'verify']);
  const raw = new Uint8Array(await subtle.exportKey('raw', pair.publicKey));
  const digest = new Uint8Array(await subtle.digest('SHA-256', raw));
  return { privateKey: pair.privateKey, publicKey: base64Url(raw), deviceId: hex(digest) };
}

export class ChatDeviceIdentity {
  constructor({ indexedDB = globalThis.indexedDB, crypto = globalThis.crypto, storage = globalThis.localStorage } = {}) {
    this.indexedDB = indexedDB;
    this.crypto = crypto;
    this.storage = storage;
    this.record = null;
  }

  async init() {
    try {
      this.storage?.removeItem(LEGACY_STORAGE_KEY);
    } catch {
      // storage unavailable: nothing to clean
    }
    if (!this.indexedDB) throw new Error('IndexedDB is not available in this window');
    const db = await openStore(this.indexedDB);
    try {
      const stored = await load(db);
      if (usable(stored)) {
        this.record = stored;
        return;
      }
      const made = await makeIdentity(this.crypto.subtle);
      await save(db, made);
      this.record = made;
    } finally {
      db.close();
    }
  }

  get deviceId() {
    return this.record?.deviceId ?? '';
  }

  get publicKey() {
    return this.record?.publicKey ?? '';
  }

  async buildDeviceAuth({ clientId, clientMode, role, scopes, token, nonce, platform, deviceFamily }) {
    if (!this.record) throw new Error('DeviceIdentity not initialized');
    const signedAt = Date.now();
    const payload = signedPayload({ deviceId: this.deviceId, clientId, clientMode, role, scopes, signedAt, token, nonce, platform, deviceFamily });
    const signature = await this.crypto.subtle.sign({ name: 'Ed25519' }, this.record.privateKey, new TextEncoder().encode(payload));
    return { id: this.deviceId, publicKey: this.publicKey, signature: base64Url(new Uint8Array(signature)), signedAt, nonce };
  }
}
