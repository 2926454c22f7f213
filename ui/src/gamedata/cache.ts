// The game-data cache: key and value pairs in the browser database
// "vr-gamedata" (version 1, object store "kv"). Values are only ever replaced.
export interface KvStore {
  get(key: string): Promise<unknown>;
  put(key: string, value: unknown): Promise<void>;
}

const DB_NAME = 'vr-gamedata';
const STORE = 'kv';

function request<T>(r: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    r.onsuccess = () => resolve(r.result);
    r.onerror = () => reject(r.error);
  });
}

export function indexedDbStore(factory: IDBFactory = indexedDB): KvStore {
  let opening: Promise<IDBDatabase> | null = null;
  const open = (): Promise<IDBDatabase> => {
    if (!opening) {
      opening = new Promise((resolve, reject) => {
        const r = factory.open(DB_NAME, 1);
        r.onupgradeneeded = () => {
          if (!r.result.objectStoreNames.contains(STORE)) r.result.createObjectStore(STORE);
        };
        r.onsuccess = () => resolve(r.result);
        r.onerror = () => reject(r.error);
        r.onblocked = () => reject(new Error('game-data cache blocked'));
      });
      // A failed open is tried again next time.
      opening.catch(() => {
        opening = null;
      });
    }
    return opening;
  };
  return {
    async get(key) {
      const db = await open();
      return request(db.transaction(STORE, 'readonly').objectStore(STORE).get(key));
    },
    async put(key, value) {
      const db = await open();
      const tx = db.transaction(STORE, 'readwrite');
      tx.objectStore(STORE).put(value, key);
      await new Promise<void>((resolve, reject) => {
        tx.oncomplete = () => resolve();
        tx.onerror = () => reject(tx.error);
        tx.onabort = () => reject(tx.error);
      });
    },
  };
}

// A store in memory, for tests and for pages without a browser database.
export function memoryStore(initial: Record<string, unknown> = {}): KvStore & { data: Map<string, unknown> } {
  const data = new Map(Object.entries(initial));
  return {
    data,
    async get(key) {
      return data.get(key);
    },
    async put(key, value) {
      data.set(key, value);
    },
  };
}
