#pragma once
// The sample tree of the demo: every document space the demo user sees gets
// a few folders, text files and one multi-megabyte file, so that listing,
// reading and the block cache can be tried on each.

namespace zt::docserver {

class DocState;

// Adds the spaces the base demo lacks (shared documents, archive libraries)
// and the sample tree in every space; call after DocState::seedDemo().
void seedDemoTree(DocState& state);

}  // namespace zt::docserver
