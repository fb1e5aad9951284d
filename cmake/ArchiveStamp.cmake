# Writes STAMP with the path, size and modification time of each of the
# ARCHIVES (a ;-list), replacing the file only when that text changed, so
# that its own time tells when an archive last changed.
#   cmake -DSTAMP=FILE -DARCHIVES=A;B -P ArchiveStamp.cmake
set(text "")
foreach(archive IN LISTS ARCHIVES)
  file(SIZE ${archive} size)
  file(TIMESTAMP ${archive} mtime "%Y-%m-%dT%H:%M:%S" UTC)
  string(APPEND text "${archive} ${size} ${mtime}\n")
endforeach()
file(WRITE ${STAMP}.new "${text}")
file(COPY_FILE ${STAMP}.new ${STAMP} ONLY_IF_DIFFERENT)
file(REMOVE ${STAMP}.new)
