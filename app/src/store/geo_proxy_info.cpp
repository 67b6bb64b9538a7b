#include "store/geo_proxy_info.h"

namespace pavrin {

Json geo_info_to_json(const std::optional<GeoInfo>& g) {
  if (!g) return nullptr;
  return Json{{"ip", g->ip},
              {"country_code", g->country_code},
              {"city", g->city},
              {"lat", g->lat},
              {"lon", g->lon}};
}

Json proxy_info_to_json(const std::optional<ProxyInfo>& p) {
  if (!p) return nullptr;
  return Json{{"kind", p->kind}, {"addr", p->addr ? Json(*p->addr) : Json(nullptr)}};
}

}  // namespace pavrin
