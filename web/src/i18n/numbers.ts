// Counts in running text use the English thousands separator in both languages.
export const thousands = (n: number): string => String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ",");
