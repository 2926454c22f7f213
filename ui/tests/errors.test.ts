import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  ApiError,
  apiErrorCode,
  cloudGetMe,
  cloudLogin,
  isTransientError,
  matchApiError,
  onSessionRejected,
  toApiError,
  upgradeRequired,
} from '../src/api';
import { setBridge, type Bridge } from '../src/bridge';

const record = (kind: string, code: string | null, message = 'went wrong') => ({
  kind,
  code,
  message,
  status: null,
  details: null,
  request_id: 'r-1',
});

function rejectingBridge(rejection: unknown): Bridge {
  return {
    invoke: () => Promise.reject(rejection),
    listen: async () => () => {},
    emit: async () => {},
    getWindow: async () => null,
    availableMonitors: async () => [],
    convertFileSrc: (p) => p,
  };
}

afterEach(() => setBridge(null));

describe('ApiError', () => {
  it('prefixes the message with the code when there is one', () => {
    expect(new ApiError(record('api', null, 'boom') as never).message).toBe('boom');
    const e = new ApiError(record('api', 'conflict', 'boom') as never);
    expect(e.message).toBe('conflict: boom');
    expect(e.name).toBe('ApiError');
    expect(e.requestId).toBe('r-1');
  });

  it('turns only records of the six kinds into errors', () => {
    expect(toApiError(record('network', null))).toBeInstanceOf(ApiError);
    expect(toApiError({ kind: 'weird', message: 'x' })).toBeNull();
    expect(toApiError('backend: failed')).toBeNull();
    expect(toApiError(null)).toBeNull();
    expect(apiErrorCode(record('api', 'not_found'))).toBe('not_found');
  });

  it.each([
    ['network', null, true],
    ['timeout', null, true],
    ['api', 'rate_limited', true],
    ['api', 'unavailable', true],
    ['api', 'server_error', true],
    ['api', 'not_found', false],
    ['local', 'rate_limited', false],
  ])('%s/%s transient: %s', (kind, code, transient) => {
    expect(isTransientError(record(kind, code))).toBe(transient);
  });

  it('raises the upgrade flag for upgrade_required wherever it is built', () => {
    expect(upgradeRequired.value).toBe(false);
    toApiError(record('api', 'upgrade_required'));
    expect(upgradeRequired.value).toBe(true);
  });
});

describe('matchApiError', () => {
  const handlers = {
    rate_limited: () => 'slow down',
    network: () => 'offline',
    transient: () => 'try again',
    other: (r: unknown) => `other: ${String(r)}`,
  };
  it.each([
    [record('api', 'rate_limited'), 'slow down'],
    [record('network', 'rate_limited'), 'slow down'],
    [record('network', null), 'offline'],
    [record('timeout', null), 'try again'],
    [record('api', 'not_found'), null],
    ['plain text', 'other: plain text'],
  ])('%j -> %s', (rejection, expected) => {
    expect(matchApiError(rejection, handlers)).toBe(expected);
  });

  it('uses default last and nothing without an other handler', () => {
    expect(matchApiError(record('api', 'forbidden'), { default: (e) => e.code })).toBe('forbidden');
    expect(matchApiError('text', { default: () => 'x' })).toBeNull();
  });
});

describe('invokeCloud', () => {
  it('ends the session on unauthenticated except for sign-in commands', async () => {
    const seen: string[] = [];
    const offA = onSessionRejected(() => seen.push('a'));
    const offB = onSessionRejected(() => {
      seen.push('b');
      throw new Error('handler fault');
    });
    const offC = onSessionRejected(() => seen.push('c'));
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    setBridge(rejectingBridge(record('api', 'unauthenticated')));

    await expect(cloudLogin('a@b', 'pw')).rejects.toBeInstanceOf(ApiError);
    expect(seen).toEqual([]);
    await expect(cloudGetMe()).rejects.toMatchObject({ code: 'unauthenticated' });
    expect(seen).toEqual(['a', 'b', 'c']);
    expect(err).toHaveBeenCalledWith('[stores] sessionRejected handler failed:', expect.any(Error));
    offA();
    offB();
    offC();
    err.mockRestore();
  });

  it('passes a plain text rejection through unchanged', async () => {
    setBridge(rejectingBridge('backend: no token'));
    await expect(cloudGetMe()).rejects.toBe('backend: no token');
  });
});
