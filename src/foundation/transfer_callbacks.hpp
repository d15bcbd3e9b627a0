#pragma once

namespace qvn {

// Asked by a long transfer whether to stop. Owned by its creator through a
// std::shared_ptr; a transfer holds only a std::weak_ptr and stops asking
// once the owner has let it go.
class CancelCallback {
 public:
  virtual ~CancelCallback() = default;
  virtual bool isCancelled() = 0;
};

// Told the progress of a long transfer as a fraction from 0 to 1. Owned like
// CancelCallback.
class ProgressCallback {
 public:
  virtual ~ProgressCallback() = default;
  virtual void onProgress(double fraction) = 0;
};

}  // namespace qvn
