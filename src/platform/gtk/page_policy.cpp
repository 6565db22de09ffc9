// What the program's web views allow their pages: where they go, menus, a crashed page.
#include "platform/gtk/shell_impl.h"

namespace zuvra {

gboolean GtkShell::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* ref = static_cast<WindowRef*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string origin;
  {
    std::lock_guard<std::mutex> l(ref->impl->mutex);
    origin = ref->impl->origin;
  }
  const std::string target = uri != nullptr ? uri : "";
  // The pages stay on the program's own origin; other addresses go through the program's commands.
  const bool own = !origin.empty() && (target == origin || target.rfind(origin + "/", 0) == 0);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !own) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

gboolean GtkShell::Impl::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                         gpointer) {
  return TRUE;  // no browser menu over the program's pages
}

void GtkShell::Impl::on_web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  webkit_web_view_reload(view);
}

}  // namespace zuvra
