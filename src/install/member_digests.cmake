# cmake -DSTAGE=DIR -DOUTPUT=FILE -P member_digests.cmake: writes the SHA-256 of every file in
# DIR as "<64 hex digits>  <name>" lines (the layout sha256sum reads), sorted by name. The
# deployment checks each unpacked member against these, since the cabinet's own checksums miss
# damage that the same bit flips in pairs of words cause.
file(GLOB members RELATIVE ${STAGE} ${STAGE}/*)
list(SORT members)
set(text "")
foreach(member IN LISTS members)
  file(SHA256 ${STAGE}/${member} digest)
  string(APPEND text "${digest}  ${member}\n")
endforeach()
file(WRITE ${OUTPUT} "${text}")
