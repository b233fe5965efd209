"""Current-A register counts of the temperature input for given sensor
resistances or Pt100 temperatures, from the input's voltage divider: the
source U = 2.666666 V feeds R1 = 1008.92 ohm into R2 = 249 ohm, which the
sensor R shunts; the chip reads the voltage t across R2 (and R), and the
module's scale is t = counts * gain.

Usage: divider_registers.py <gain V per count> <item>...
  an item is a resistance in ohm, or "T:<degrees C>" for the resistance of a
  Pt100 at that temperature (the module's two polynomials, inverted here by
  bisection), or "t:<volts>" for a divider voltage.
Prints one line of counts per item.
"""
import sys

U, R1, R2 = 2.666666, 1008.92, 249.0


def pt100(r):
    if r > 100.0:
        x = r * 0.01 - 1.0
        return ((0.878 * x + 9.6) * x + 255.8723) * x
    return (2.22764 + 0.0024984 * r) * r - 242.078 - 0.00000567 * r ** 3


def resistance_of(temperature):
    lo, hi = 10.0, 400.0
    for _ in range(200):
        mid = (lo + hi) / 2.0
        if pt100(mid) < temperature:
            lo = mid
        else:
            hi = mid
    return (lo + hi) / 2.0


def voltage(r):
    parallel = R2 * r / (R2 + r)
    return U * parallel / (R1 + parallel)


def main():
    gain = float(sys.argv[1])
    for item in sys.argv[2:]:
        if item.startswith("t:"):
            t = float(item[2:])
        elif item.startswith("T:"):
            t = voltage(resistance_of(float(item[2:])))
        else:
            t = voltage(float(item))
        print(int(round(t / gain)))


if __name__ == "__main__":
    main()
