/*
 * Sorts a stored failure by rethrowing it: DeadReferenceError means a lost connection, anything
 * else does not.
 */
#include "node/rpc/lost_connection.hpp"

#include "node/rpc/remote.hpp"

namespace merva::rpc {

bool is_lost_connection(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const DeadReferenceError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace merva::rpc
