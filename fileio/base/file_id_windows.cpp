/*
 * Fills a FileStamp from a C runtime descriptor on Windows. The volume serial number stands in for
 * the device and the 64-bit file index for the inode. Disk files also get size, link count and
 * times; other handle types get an empty stamp.
 */
#include <io.h>
#include <windows.h>

#include "fileio/base/file_id.h"
#include "fileio/base/system.h"

FileStamp stamp_from(const BY_HANDLE_FILE_INFORMATION& info,
                     const FILE_BASIC_INFO* basic) {
  FileStamp stamp;
  stamp.file.device = info.dwVolumeSerialNumber;
  // The index comes in two 32-bit halves: high 1 and low 2 give 0x100000002.
  stamp.file.inode =
      (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  stamp.links = info.nNumberOfLinks;
  stamp.size = static_cast<std::int64_t>(
      (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
  if (basic) {
    // These times count 100-nanosecond intervals from the Windows epoch, not the Unix one.
    stamp.modified_ns = basic->LastWriteTime.QuadPart * 100;
    stamp.changed_ns = basic->ChangeTime.QuadPart * 100;
  }
  stamp.is_directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // Anything that is not a directory counts as regular.
  stamp.is_regular = !stamp.is_directory;
  return stamp;
}

bool stamp_of(int fd, FileStamp* stamp, int* error) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  *stamp = FileStamp();
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    // Devices, pipes and consoles: nothing more to know of them.
    stamp->file.inode = reinterpret_cast<std::uintptr_t>(handle);
    return true;
  }
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandle(handle, &info) ||
      !GetFileInformationByHandleEx(handle, FileBasicInfo, &basic,
                                    sizeof basic)) {
    *error = errno_from_windows(GetLastError());
    return false;
  }
  *stamp = stamp_from(info, &basic);
  return true;
}
