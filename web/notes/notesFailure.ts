import { type StorageFailureCause, storageFailureCause } from '../common/storageFailure'

/** What the notes view says of notes the storage has not taken, by the failure's cause. */
export const notesFailureTexts: Record<StorageFailureCause, string> = {
  busy: '笔记暂未写入：本地存储被其他程序占用，解除后会自动写入',
  full: '笔记保存失败，请检查本地存储空间',
  damaged: '笔记未能写入：本地存储中的数据已损坏，原数据已保留',
  other: '笔记暂未写入磁盘',
}

/** The notes view's text for a storage failure, by the cause its text names. */
export function notesFailureText(failure: string): string {
  return notesFailureTexts[storageFailureCause(failure)]
}
