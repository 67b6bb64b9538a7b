#include "subscription/subscription_error.h"

namespace pavrin {

std::string subscription_error_code(const SubscriptionError& error) {
  switch (error.kind) {
    case SubscriptionError::Kind::kInvalidUrl:
      return "invalid_url";
    case SubscriptionError::Kind::kNetwork:
      return "network:" + error.detail;
    case SubscriptionError::Kind::kHttp:
      return "http:" + std::to_string(error.status);
    case SubscriptionError::Kind::kDeviceLimit:
      return "device_limit";
    case SubscriptionError::Kind::kEmpty:
      return "empty";
    case SubscriptionError::Kind::kParse:
      return "parse:" + error.detail;
  }
  return "invalid_url";
}

}  // namespace pavrin
