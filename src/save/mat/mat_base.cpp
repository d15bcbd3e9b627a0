/*
 * Computes the sizes of a tree of MAT elements and writes the basic pieces of the file. totalSize
 * and countBytes both go through the children recursively and charge each one 8 tag bytes, its
 * content and the padding to a multiple of 8. countBytes also stores the counts in the tags, so it
 * has to run before any tag is written. It keeps a trail of steps from the root, which
 * describePlace turns into a readable place when a count does not fit.
 */
#include "save/mat/mat_base.hpp"

#include <algorithm>
#include <array>
#include <ostream>
#include <sstream>

#include "foundation/exception.hpp"
#include "save/mat/mat_matrices.hpp"

namespace qvn {

// The text codes miUTF8, miUTF16 and miUTF32 end in the default case and throw, just like
// miMATRIX.
std::uint32_t MATTag::valueSize() const {
  switch (type) {
    case mat::miINT8:
    case mat::miUINT8:
      return 1;
    case mat::miINT16:
    case mat::miUINT16:
      return 2;
    case mat::miINT32:
    case mat::miUINT32:
    case mat::miSINGLE:
      return 4;
    case mat::miDOUBLE:
    case mat::miINT64:
    case mat::miUINT64:
      return 8;
    default:
      BOOST_THROW_EXCEPTION(Exception("Not supported data type for numeric element."));
  }
}

void MATBase::deserialize(MATInput&) {
  BOOST_THROW_EXCEPTION(Exception("This MAT element cannot be read."));
}

void MATBase::updateName(const std::string&) {}

// A childless element with 5 payload bytes takes 8 + 5 + 3 = 16 bytes. Every child's total is a
// multiple of 8, so only the element's own payload can make padding necessary.
std::uint64_t totalSize(const MATBase& element) {
  std::uint64_t content = element.byteSize();
  for (const MATElement& child : element.children) {
    content += totalSize(*child);
  }
  return 8 + content + mat::padding(content);
}

namespace {

// One step from a parent to its child during counting, for naming the place
// of an element that is too large.
struct CountStep {
  const MATBase* parent;
  std::size_t child;
};

std::string nameOf(const MATBase& element) {
  if (element.children.size() > 2) {
    if (const auto* name = dynamic_cast<const MATName*>(element.children[2].get())) {
      return name->name;
    }
  }
  return "";
}

// MATLAB's notation of the place: var.field(2).inner{3}.
std::string describePlace(const MATBase& root, const std::vector<CountStep>& trail) {
  std::string place = nameOf(root);
  for (const CountStep& step : trail) {
    if (const auto* s = dynamic_cast<const MATStruct*>(step.parent);
        s != nullptr && s->fieldCount > 0 && step.child >= s->firstField) {
      // The fields of one struct element stand together. With 3 fields, slot 4 is field 1 (counted
      // from 0) of the second element, since 4 / 3 + 1 = 2 and 4 % 3 = 1.
      const std::size_t slot = step.child - s->firstField;
      if (s->rows * s->cols > 1) {
        place += "(" + std::to_string(slot / s->fieldCount + 1) + ")";
      }
      place += (place.empty() ? "" : ".") + s->fieldNames.at(slot % s->fieldCount);
    } else if (const auto* c = dynamic_cast<const MATCell*>(step.parent);
               c != nullptr && step.child >= c->firstElement) {
      place += "{" + std::to_string(step.child - c->firstElement + 1) + "}";
    }
  }
  return place;
}

std::string describeShape(const MATBase& element) {
  if (element.children.size() > 1) {
    if (const auto* d = dynamic_cast<const MATDimension*>(element.children[1].get())) {
      return std::to_string(d->rows) + " x " + std::to_string(d->cols);
    }
  }
  return "element";
}

std::uint64_t countBytes(MATBase& element, const MATBase& root, std::vector<CountStep>& trail) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < element.children.size(); ++i) {
    // The trail holds exactly the steps from the root to the element being counted, so it must be
    // popped before the next child.
    trail.push_back({&element, i});
    const std::uint64_t content = countBytes(*element.children[i], root, trail);
    trail.pop_back();
    // The padding goes into the parent's count, not the child's: a child of 3 bytes has 3 in its
    // tag and adds 16 here.
    sum += 8 + content + mat::padding(content);
  }
  sum += element.byteSize();
  // In the writer's small form the `bytes` word holds data, which a count would overwrite.
  if (!element.tag.compressed) {
    // Compared in 64 bits before the cast narrows it. Children are counted first, so the error
    // names the innermost element that is too large.
    if (sum > mat::maxElementBytes) {
      std::ostringstream message;
      const std::string place = describePlace(root, trail);
      message << "MAT element '" << (place.empty() ? "(top level)" : place) << "' ("
              << describeShape(element) << ") needs " << sum
              << " bytes, more than the 4294967295 a MAT file can describe.";
      BOOST_THROW_EXCEPTION(QVAPIException(message.str()));
    }
    element.tag.bytes = static_cast<std::uint32_t>(sum);
  }
  return sum;
}

}  // namespace

// An element shared by several parents is counted once per place, with the same result each time,
// because its count depends only on what is below it.
std::uint64_t updateByteCounts(MATBase& element) {
  std::vector<CountStep> trail;
  return countBytes(element, element, trail);
}

void writeTag(std::ostream& out, const MATTag& tag) {
  const std::array<std::uint32_t, 2> words{tag.type, tag.bytes};
  out.write(reinterpret_cast<const char*>(words.data()), sizeof(words));
}

// Goes out in blocks of at most 4096 bytes: 10000 zeros become 4096, 4096 and 1808.
void writeZeros(std::ostream& out, std::uint64_t count) {
  static const std::array<char, 4096> zeros{};
  while (count > 0) {
    const std::uint64_t n = std::min<std::uint64_t>(count, zeros.size());
    out.write(zeros.data(), static_cast<std::streamsize>(n));
    count -= n;
  }
}

void writeBytes(std::ostream& out, const void* data, std::uint64_t count) {
  if (count > 0) {
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(count));
  }
}

}  // namespace qvn
