// Application-wide notifications: a refused sign-in session, and changed
// links between local and cloud recordings.
type Hook = () => void;

function registry(name: string) {
  const handlers = new Set<Hook>();
  return {
    add(h: Hook): () => void {
      handlers.add(h);
      return () => {
        handlers.delete(h);
      };
    },
    run(): void {
      for (const h of [...handlers]) {
        try {
          h();
        } catch (e) {
          console.error(`[stores] ${name} handler failed:`, e);
        }
      }
    },
  };
}

const sessionRejected = registry('sessionRejected');
const localLibraryStale = registry('localLibraryStale');

export const onSessionRejected = sessionRejected.add;
export const notifySessionRejected = sessionRejected.run;
export const onLocalLibraryStale = localLibraryStale.add;
export const markLocalLibraryStale = localLibraryStale.run;
