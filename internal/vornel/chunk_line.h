#ifndef VORNEL_CHUNK_LINE_H_
#define VORNEL_CHUNK_LINE_H_

#include <string>
#include <string_view>

namespace vornel {

// Appends the demo printer's line for one chunk to line:
// "forwarder recv binary: <hex> | <quoted>\n", where <hex> is each byte as
// two lower-case hex digits, blank-separated, and <quoted> is the chunk as
// textsyntax::Quote writes it. Allocates only when line lacks the room.
// REQUIRES: !chunk.empty().
void appendChunkLine(std::string& line, std::string_view chunk);

}  // namespace vornel

#endif  // VORNEL_CHUNK_LINE_H_
