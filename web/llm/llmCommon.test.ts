import { describe, expect, it } from 'vitest'
import { llmHttpErrorMessage, type LlmClient } from './llmCommon'

describe('llmHttpErrorMessage', () => {
  it.each<[number, string, string, LlmClient]>([
    [503, '', 'LLM 服务不可用（503）：请稍后重试', 'once'],
    [503, 'busy', 'LLM 服务不可用（503）：busy', 'once'],
    [401, 'whatever', 'LLM 鉴权失败（401）：请检查 LLM 设置中的 API Key', 'once'],
    [403, '', 'LLM 鉴权失败（403）：请检查 LLM 设置中的 API Key', 'once'],
    [429, 'slow down', 'LLM 请求过于频繁（429）：请稍后重试', 'once'],
    [500, 'boom', 'LLM 请求失败（500）：boom', 'once'],
    [404, '', 'LLM 请求失败（404）：未知错误', 'once'],
    [503, '', 'LLM 服务不可用（503）：请稍后重试', 'stream'],
    [401, 'x', 'LLM 鉴权失败（401）：请检查模型设置中的 API Key', 'stream'],
    [403, '', 'LLM 鉴权失败（403）：请检查模型设置中的 API Key', 'stream'],
    [429, 'x', 'LLM 请求过于频繁（429）：请稍后重试', 'stream'],
    [502, '', 'LLM 请求失败（502）：未知错误', 'stream'],
    [500, 'oops', 'LLM 请求失败（500）：oops', 'stream'],
  ])('%i with %j gives %s', (status, detail, expected, client) => {
    expect(llmHttpErrorMessage(status, detail, client)).toBe(expected)
  })
})
