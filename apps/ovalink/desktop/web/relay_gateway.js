// The built-in relay gateway every page uses when a connection goes through the gateway.
export const RELAY_GATEWAY = 'relay.vantorra.net:42117';
