import { greet } from './chunk-def67890.mjs'

greet('Orvanta')
