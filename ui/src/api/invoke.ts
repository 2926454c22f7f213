// The two invocation paths under the command wrappers.
import { bridge, type Answer } from '../bridge';
import { toApiError } from './errors';
import { notifySessionRejected } from './hooks';

const SIGN_IN_COMMANDS = new Set(['cloud_login', 'cloud_login_with_token', 'cloud_login_battlenet']);

// Rejections reach the caller unchanged.
export function invokeCommand<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return bridge().invoke<T>(cmd, args);
}

// As invokeCommand, but a large value may stay at its address, and may come
// in one of `forms` instead of JSON text (see Answer).
export async function invokeCommandAnswer<T = unknown>(cmd: string, args: Record<string, unknown> = {}, forms?: string[]): Promise<Answer<T>> {
  const b = bridge();
  if (b.invokeAnswer) return b.invokeAnswer<T>(cmd, args, forms);
  return { value: await b.invoke<T>(cmd, args) };
}

// Rejects with an ApiError when the rejection is an error record (else as
// received); "unauthenticated" outside the sign-in commands ends the session.
export async function invokeCloud<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return await bridge().invoke<T>(cmd, args);
  } catch (rejection) {
    const error = toApiError(rejection);
    if (error?.code === 'unauthenticated' && !SIGN_IN_COMMANDS.has(cmd)) notifySessionRejected();
    throw error ?? rejection;
  }
}
