import { describe, expect, it } from 'vitest';
import type { Folder } from '../../lib/types';
import { FolderLoads } from './folder_loads';

const inbox = (unread: number): Folder[] => [{ path: 'INBOX', name: 'INBOX', depth: 0, role: 'inbox', unread, duplicateOf: '' }];

/** A promise and its settling functions. */
function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((yes, no) => ((resolve = yes), (reject = no)));
  return { promise, resolve, reject };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

function harness() {
  const asked: ReturnType<typeof deferred<Folder[]>>[] = [];
  const applied: number[] = [];
  const failed: string[] = [];
  const loads = new FolderLoads(
    () => {
      const answer = deferred<Folder[]>();
      asked.push(answer);
      return answer.promise;
    },
    { live: (_account, folders) => applied.push(folders[0]!.unread), failed: (_account, error) => failed.push(error) },
  );
  return { loads, asked, applied, failed };
}

describe('FolderLoads', () => {
  it('applies a list asked after the last change', async () => {
    const { loads, asked, applied } = harness();
    loads.changed('a', Promise.resolve());
    await settle();
    loads.load('a');
    asked[0]!.resolve(inbox(2));
    await settle();
    expect(applied).toEqual([2]);
  });

  it('drops a list asked before a read mark, and asks again once the mark is written', async () => {
    const { loads, asked, applied } = harness();
    loads.load('a');
    const write = deferred<void>();
    loads.changed('a', write.promise);
    asked[0]!.resolve(inbox(5));
    await settle();
    expect(applied).toEqual([]);
    expect(asked).toHaveLength(1);
    write.resolve();
    await settle();
    expect(asked).toHaveLength(2);
    asked[1]!.resolve(inbox(4));
    await settle();
    expect(applied).toEqual([4]);
  });

  it('asks again at once when the mark was written before the stale list came', async () => {
    const { loads, asked, applied } = harness();
    loads.load('a');
    loads.changed('a', Promise.reject(new Error('refusé')));
    await settle();
    asked[0]!.resolve(inbox(5));
    await settle();
    expect(asked).toHaveLength(2);
    asked[1]!.resolve(inbox(5));
    await settle();
    expect(applied).toEqual([5]);
  });

  it('keeps only the latest of two lists of one account, and accounts apart', async () => {
    const { loads, asked, applied } = harness();
    loads.load('a');
    loads.load('a');
    loads.load('b');
    asked[1]!.resolve(inbox(1));
    asked[0]!.resolve(inbox(9));
    asked[2]!.resolve(inbox(3));
    await settle();
    expect(applied).toEqual([1, 3]);
  });

  it('reports a failure of the latest request', async () => {
    const { loads, asked, failed } = harness();
    loads.load('a');
    asked[0]!.reject('Connexion refusée');
    await settle();
    expect(failed).toEqual(['Connexion refusée']);
  });
});
