#pragma once

// Pieces of the start-up compaction that stand on their own.

#include <QString>

namespace store::sqlite {

// Writes a copy of `source` over `target` (following a symbolic link to its file). The copy is
// made beside target, checked to be whole, flushed to the disk, and only then renamed over it:
// whatever fails (a full disk, a file size limit, a read error), target stays as it was, no
// partial copy is left, and StartupError says why.
void replaceWithCopy(const QString &source, const QString &target);

} // namespace store::sqlite
