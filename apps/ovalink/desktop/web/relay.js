// The built-in relay gateway every page connects through in relay mode. One value for all
// pages: the main page, the viewer and the floating ball must agree on it.
export const RELAY_GATEWAY = 'relay.vantorra.net:42117';
