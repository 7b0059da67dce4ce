/*
 * Turns a captured exception into display text by rethrowing it and letting the first matching
 * handler choose the wording; the std::exception handler must stay behind those for its derived
 * types, which it would otherwise swallow.
 */
#include "app/services/failure_text.hpp"

#include "app/models/merva_types.hpp"
#include "app/services/app_errors.hpp"
#include "app/services/backup_crypto.hpp"

namespace merva::app {

QString failureText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const MervaException& e) {
    return e.text();
  } catch (const MessageException& e) {
    return e.message();
  } catch (const BackupCryptoException& e) {
    return e.text();
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace merva::app
