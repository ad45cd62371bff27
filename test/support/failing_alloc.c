/* Preloaded in test processes only: makes one chosen allocation fail, so
   tests can see what an exhausted heap does to a call. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>

extern void* __libc_malloc(size_t size);

static atomic_size_t armed_size;
static atomic_uintptr_t armed_thread; /* 0: whichever thread asks first */

/* The next malloc of exactly `size` bytes fails; on this thread only,
   unless any_thread is set. */
void failing_alloc_arm(size_t size, int any_thread) {
  atomic_store(&armed_thread, any_thread ? 0 : (uintptr_t)pthread_self());
  atomic_store(&armed_size, size);
}

void* malloc(size_t size) {
  if (size != 0 && size == atomic_load(&armed_size)) {
    const uintptr_t thread = atomic_load(&armed_thread);
    if ((thread == 0 || thread == (uintptr_t)pthread_self()) &&
        atomic_compare_exchange_strong(&armed_size, &size, 0)) {
      errno = ENOMEM;
      return NULL;
    }
  }
  return __libc_malloc(size);
}
