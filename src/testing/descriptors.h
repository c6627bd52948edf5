// Counting this process's open file descriptors, for tests that check that
// connections leave nothing behind.
#pragma once

namespace trevalo::test_support {

// The number of entries in /proc/self/fd (the directory's own descriptor
// included, so only differences between two counts mean anything).
int openDescriptors();

// Waits, bounded (about 5 s), until openDescriptors() is count again:
// descriptors are closed by other threads a moment after the replies.
bool descriptorsBackTo(int count);

// Waits the same way until openDescriptors() is count or fewer: for counts
// taken while other threads may still be closing one of theirs.
bool descriptorsAtMost(int count);

}  // namespace trevalo::test_support
