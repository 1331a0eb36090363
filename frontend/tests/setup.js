import { afterEach } from 'vitest'
import { enableAutoUnmount } from '@vue/test-utils'

// Every mounted page is taken down after its test, so its event subscriptions end.
enableAutoUnmount(afterEach)
