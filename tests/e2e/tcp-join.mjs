// Joins two TCP connections byte for byte, as a relay does: either side
// failing or closing ends both, as a cut link would.
export function joinSockets(inbound, outbound) {
  const end = () => { inbound.destroy(); outbound.destroy(); };
  inbound.on('error', end);
  outbound.on('error', end);
  inbound.on('close', end);
  outbound.on('close', end);
  inbound.pipe(outbound);
  outbound.pipe(inbound);
}
