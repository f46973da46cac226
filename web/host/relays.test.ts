import { describe, expect, it } from 'vitest'
import { findHeaderValue, isLlmProxyPath } from './relays'

describe('isLlmProxyPath', () => {
  it.each([
    ['/api/llm/chat/completions', true],
    ['/api/llm/anything', true],
    ['/API/llm/chat/completions', false],
    ['https://host/api/llm/chat/completions', false],
    ['api/llm/chat/completions', false],
  ])('%s gives %s', (url, expected) => {
    expect(isLlmProxyPath(url)).toBe(expected)
  })
})

describe('findHeaderValue', () => {
  it.each([
    [{ 'x-api-status-code': '20000000' }, 'X-Api-Status-Code', '20000000'],
    [{ 'X-Api-Message': 'OK', 'x-api-message': 'later' }, 'x-api-message', 'OK'],
    [{ 'x-tt-logid': 'abc' }, 'X-Api-Message', ''],
    [{}, 'X-Tt-Logid', ''],
  ])('finds %j %j', (headers, name, value) => {
    expect(findHeaderValue(headers, name)).toBe(value)
  })
})
