// Imported first by node-environment tests: the stores read local storage when their modules load.
import { installMemoryStorage } from './testStorage'

installMemoryStorage()
