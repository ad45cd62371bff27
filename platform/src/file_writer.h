// Saving a file where GDI+ would on Windows.
#ifndef TAVRIN_STANDIN_FILE_WRITER_H
#define TAVRIN_STANDIN_FILE_WRITER_H

#include <cstdint>
#include <string>
#include <vector>

namespace standin {

// Writes `bytes` as the file named by `path` (UTF-8), following symbolic
// links to the name that is written. A new file gets the mode that a plain
// create gives; an existing regular file is replaced whole and keeps its
// mode. A folder, device, FIFO or socket, and a read-only file, are left
// alone and the save fails. A failed save leaves nothing behind, and the
// file appears only once it is complete.
bool SaveFile(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace standin

#endif
