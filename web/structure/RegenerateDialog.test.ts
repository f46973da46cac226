import { describe, expect, it } from 'vitest'
import { defaultMindmapPrompt, defaultOutlinePrompt } from '../course/prompts'
import { initialInstruction, instructionToRun, type RegenerateKind } from './RegenerateDialog'

describe('the regenerate dialog instruction', () => {
  it.each<[RegenerateKind, string | undefined, string]>([
    ['outline', '  按章节输出  ', '按章节输出'],
    ['outline', '', defaultOutlinePrompt],
    ['outline', '   ', defaultOutlinePrompt],
    ['mindmap', undefined, defaultMindmapPrompt],
  ])('opens the %s dialog on %j with %j', (kind, remembered, field) => {
    expect(initialInstruction(kind, remembered)).toBe(field)
  })

  it.each<[string, RegenerateKind, string, string]>([
    ['a custom text, trimmed', 'outline', '  只列三级  ', '只列三级'],
    ['the default', 'outline', defaultOutlinePrompt, ''],
    ['the default with blanks around it', 'mindmap', `\n${defaultMindmapPrompt} `, ''],
    [
      'the other kind’s default, which is custom here',
      'mindmap',
      defaultOutlinePrompt,
      defaultOutlinePrompt,
    ],
    ['a blank field', 'outline', '  \n ', ''],
  ])('runs %s', (_, kind, field, instruction) => {
    expect(instructionToRun(kind, field)).toBe(instruction)
  })
})
