// Systems without a kernel copy a program can ask for (Windows among them):
// every copy goes through the buffer, and the final flush writes it all.
#include "fileio/access/range_copy.h"

KernelCopy system_kernel_copy() { return nullptr; }

namespace copy_platform {

std::int64_t write_behind_start(int) { return -1; }

void start_writing(int, std::int64_t, std::int64_t) {}

bool kernel_copy_pays(std::int64_t, int, std::int64_t) { return false; }

}  // namespace copy_platform
