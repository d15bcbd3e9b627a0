/*
 * Sets up the state of one compilation, hangs the play tree behind a root load and offers two ways
 * to look into it: a search for a load and a text dump. The search and the dump start from root_,
 * so they find and print nothing until buildRoot has run. In the dump, dumpChain follows next in a
 * loop while dumpNode calls back into it for alternatives and loop bodies; the recursion is
 * therefore as deep as the nesting, not as the chain is long.
 */
#include "korl/backend/prefetch.hpp"

#include <iomanip>
#include <utility>

#include "korl/backend/play_tree.hpp"

namespace qvn::korl {

// usedWaveforms_ starts with one empty list per core of the group.
Prefetch::Prefetch(const AWGCompilerConfig& config, const DeviceConstants& deviceConstants,
                   std::shared_ptr<AsmCommands> asmCommands, std::shared_ptr<Resources> resources,
                   WarningCallback warningCallback)
    : config_(config),
      deviceConstants_(deviceConstants),
      asmCommands_(std::move(asmCommands)),
      resources_(std::move(resources)),
      cache_(std::make_shared<Cache>(deviceConstants.cacheSizeBytes,
                                     deviceConstants.cacheGranularityBytes,
                                     config.unmanagedCache)),
      usedWaveforms_(config.coreCount),
      warningCallback_(std::move(warningCallback)) {}

void Prefetch::setCancelCallback(const std::shared_ptr<CancelCallback>& callback) {
  // Once the owner lets go of the callback, lock() in emitChain yields null and emission runs on
  // without asking.
  cancelCallback_ = callback;
}

void Prefetch::buildRoot(std::shared_ptr<Node> start, AsmCommand& rootPlaceholder) {
  // The root gets no waveform, and that is how emitNode and dumpNode tell it from the loads that
  // bring data.
  auto root = std::make_shared<Node>(rootPlaceholder.asmID, node_type::load);
  rootPlaceholder.node = root;
  root->next = std::move(start);
  root->freeCache = cache_->size();
  root_ = std::move(root);
  // Runs once start hangs below the root. The parent links are weak, so it is root_ that keeps the
  // tree alive.
  linkParents(root_);
}

std::shared_ptr<Node> Prefetch::findLoadOf(const std::shared_ptr<Waveform>& waveform) const {
  std::vector<std::shared_ptr<Node>> pending{root_};
  while (!pending.empty()) {
    std::shared_ptr<Node> current = std::move(pending.back());
    pending.pop_back();
    // Empty links are pushed and dropped here, so unlike in findNextPlayOf an empty alternative
    // does not end the search. next is pushed last and thus followed first, then the loop body,
    // then the alternatives from the last to the first.
    if (!current) continue;
    if (current->type == node_type::load && current->waveform == waveform) return current;
    pending.insert(pending.end(), current->branches.begin(), current->branches.end());
    pending.push_back(current->loopBody);
    pending.push_back(current->next);
  }
  return nullptr;
}

// Follows the choice emission makes: a core without a managed cache plays from the memory address,
// the others from the cache address.
std::int32_t Prefetch::shownRegister(const Node& node) const {
  return config_.unmanagedCache ? node.memoryRegister : node.cacheRegister;
}

void Prefetch::dump(std::ostream& out) const {
  const std::ios_base::fmtflags flags = out.flags();
  // Sticks for all the integers printed below. Negative ones appear as their 32-bit pattern, so a
  // register of -1 reads Rffffffff.
  out << std::hex;
  dumpChain(out, root_, 0);
  out.flags(flags);
}

void Prefetch::dumpChain(std::ostream& out, const std::shared_ptr<Node>& start,
                         std::size_t indent) const {
  for (const Node* node = start.get(); node; node = node->next.get()) {
    out << '[' << std::setw(8) << node->playConfig.playMask << ']' << std::string(indent, ' ');
    dumpNode(out, *node, indent);
  }
}

void Prefetch::dumpNode(std::ostream& out, const Node& node, std::size_t indent) const {
  const std::string name = node.waveform ? node.waveform->name : std::string();
  auto playLine = [&](const char* kind, std::int32_t reg) {
    out << kind << name << " (" << node.splitCount << ')';
    // The first position is that of the node's own range, the second that of its load; either is
    // left out when it is not there.
    if (node.cachePointer) out << " @ " << node.cachePointer->position;
    if (std::shared_ptr<Node> load = node.loadRef.lock()) {
      if (load->cachePointer) out << " @ " << load->cachePointer->position;
      out << " (load-asmID " << load->asmID << ')';
    }
    out << " with R" << reg << " asmID " << node.asmID << " rate " << node.playConfig.rate
        << " globalRate " << node.globalRate << " precompFlags "
        << node.playConfig.precompFlags << '\n';
  };
  switch (node.type) {
    case node_type::load:
      if (!node.waveform) {
        out << "load asmID " << node.asmID << '\n';
        break;
      }
      out << "load " << name << " (" << node.splitCount << ')';
      if (node.cachePointer) out << " @ " << node.cachePointer->position;
      out << " with R" << shownRegister(node) << " asmID " << node.asmID;
      if (!node.servedPlays.empty()) {
        out << " pointing to asmID ";
        for (const auto& served : node.servedPlays) {
          if (auto play = served.lock()) out << play->asmID << ' ';
        }
      }
      // The balance counts from this load onwards, itself included, and the second number is the
      // free cache recorded in the node. A balance of -256 prints as ffffff00.
      out << '(' << cacheBalance(node) << ',' << node.freeCache << ")\n";
      break;
    case node_type::play:
      if (node.waveform) {
        playLine("play ", shownRegister(node));
      } else {
        out << "play\n";
      }
      break;
    case node_type::table:
      if (node.waveform) {
        playLine("table ", node.cacheRegister);
      } else {
        out << "table\n";
      }
      break;
    case node_type::branch: {
      bool first = true;
      for (const auto& alternative : node.branches) {
        if (!alternative) continue;
        // The first alternative continues the line that dumpChain has begun. Later ones need the
        // width of that prefix, 2 brackets and 8 digits, plus the indent: 12 blanks at indent 2.
        if (!first) out << std::string(10 + indent, ' ');
        first = false;
        out << "branch\n";
        dumpChain(out, alternative, indent + 2);
      }
      break;
    }
    case node_type::loop:
      if (node.loopBody) {
        out << "loop\n";
        dumpChain(out, node.loopBody, indent + 2);
      }
      break;
    case node_type::setvar:
      out << "setvar  R" << node.indexRegister << " asmID " << node.asmID << '\n';
      break;
    case node_type::rate:
      out << "rate " << node.globalRate << '\n';
      break;
    case node_type::lock:
      out << "lock " << name << '\n';
      break;
    case node_type::unlock:
      out << "unlock " << name << '\n';
      break;
    case node_type::sync_pellaro:
      out << "sync_pellaro\n";
      break;
    case node_type::wtrig:
      out << "wtrig " << node.wtrigValue << '\n';
      break;
    case node_type::dummyplay:
      out << "dummyPlay asmID " << node.asmID << '\n';
      break;
    case node_type::setprecomp:
      out << "setPrecomp " << node.playConfig.precompFlags << '\n';
      break;
    case node_type::sync_vandor:
      out << "sync_vandor asmID " << node.asmID << '\n';
      break;
    case node_type::plainload:
      if (node.waveform) {
        out << "plainload " << name << " (" << node.splitCount << ") with R"
            << shownRegister(node) << " asmID " << node.asmID << '\n';
      } else {
        out << "plainload asmID " << node.asmID << '\n';
      }
      break;
    case node_type::awg_ready:
      out << "awg_ready asmID " << node.asmID << '\n';
      break;
  }
}

}  // namespace qvn::korl
