#pragma once

#include <cstdint>
#include <memory>

#include "korl/asm/play_node.hpp"
#include "korl/common/waveform.hpp"

// Operations on the play tree shared by the back end's passes. Node links
// are owning downwards (next, branches, loopBody) and weak upwards (parent);
// the walks use explicit stacks, so a chain of any length is safe.

namespace qvn::korl {

// Sets the parent of every node below node.
void linkParents(const std::shared_ptr<Node>& node);

// Unlinks node, splicing its next into its place; the first node of its
// body and of each alternative are removed the same way. A node that only
// the tree held dies when the caller's reference goes.
void removeFromTree(std::shared_ptr<Node> node);

// Moves successor, the next of node (or the first node of its body or of an
// alternative), in front of it. successor takes the
// asmID of the first node above node that is neither a branch nor a loop,
// when that id is above 0. QVAWGCompilerException "prefetch Error: tried to
// swap two not connected nodes" when successor's parent is not node.
void swapWithPredecessor(const std::shared_ptr<Node>& node, const std::shared_ptr<Node>& successor);

// The last node reached through next.
std::shared_ptr<Node> lastOfChain(std::shared_ptr<Node> node);

// A new unlinked node with node's kind, id, waveforms, split count, served
// plays and registers; everything else is fresh.
std::shared_ptr<Node> cloneNode(const Node& node);

// The next play of waveform from start on: the chain first, then loop
// bodies, then alternatives from the last to the first. An empty entry met
// on the way, or the unlock of waveform, ends the search there.
std::shared_ptr<Node> findNextPlayOf(const std::shared_ptr<Node>& start,
                                     const std::shared_ptr<Waveform>& waveform);

// Cache bytes loaded minus bytes released from node onwards, through every
// link below it (signed 32-bit, wrapping).
std::int32_t cacheBalance(const Node& node);

// Same waveform object, split count and index register.
bool sameLoad(const Node& a, const Node& b);

// Whether a setprecomp comes before the next play, branch or loop of
// node's chain; true when the chain ends first.
bool setsPrecompBeforeNextPlay(const std::shared_ptr<Node>& node);

}  // namespace qvn::korl
