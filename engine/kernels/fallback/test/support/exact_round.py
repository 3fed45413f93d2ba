# Exact rational rounding shared by the table generators.
from fractions import Fraction


def round_frac(fr, mant_bits, ties_away=False, emin=None):
    """fr rounded to mant_bits significant bits; subnormal below 2^emin when
    emin is given, otherwise the exponent range is unbounded."""
    if fr == 0:
        return Fraction(0)
    sign = -1 if fr < 0 else 1
    a = abs(fr)
    e = a.numerator.bit_length() - a.denominator.bit_length()
    while Fraction(2) ** e > a:
        e -= 1
    while Fraction(2) ** (e + 1) <= a:
        e += 1
    if emin is not None:
        e = max(e, emin)
    unit = Fraction(2) ** (e - mant_bits + 1)
    m = a / unit
    q = m.numerator // m.denominator
    rem = m - q
    if rem > Fraction(1, 2) or (rem == Fraction(1, 2) and (ties_away or q % 2 == 1)):
        q += 1
    return sign * q * unit
