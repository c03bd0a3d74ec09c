// Number texts shared by the install and update panels.

/** `count / unit` with one decimal: the exact quotient rounded half up to a tenth. */
export function halfUpTenths(count: number, unit: number): string {
  const tenths = Math.floor((count * 10 + unit / 2) / unit);
  return `${Math.floor(tenths / 10)}.${tenths % 10}`;
}
