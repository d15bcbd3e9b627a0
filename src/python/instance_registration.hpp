#pragma once

#include <unordered_set>

namespace qvn::python {

// Makes every Python object of the classes that a module registers safe
// against a failed allocation in the binding library's registration of the
// new instance. Unguarded, that failure leaves the instance's value pointer
// set without a holder: where the caller still owns the value through its
// holder (a constructor's factory, a returned shared pointer) both free it,
// and a value moved into a new instance is freed without its destructor.
// Guarded, the failure passes on to the caller with the instance emptied, or
// with its holder built so that the instance destroys the value once.
// A constructor's factory must return a holder: a plain value or pointer is
// registered by the binding library outside any handler, where the failure
// ends the process. Made before the module registers its classes;
// guardNewClasses after, with the interpreter lock held.
class InstanceRegistrationGuard {
 public:
  InstanceRegistrationGuard();

  // Guards every class registered since construction.
  void guardNewClasses() const;

 private:
  std::unordered_set<const void*> before_;
};

}  // namespace qvn::python
