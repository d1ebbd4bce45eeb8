# Stand-in for Blender's mathutils: the vector arithmetic that the design script's preview uses.
import math


class Vector(tuple):
    def __new__(cls, it):
        return tuple.__new__(cls, (float(x) for x in it))

    def __add__(self, o):
        return Vector(a + b for a, b in zip(self, o))

    def __sub__(self, o):
        return Vector(a - b for a, b in zip(self, o))

    def __mul__(self, k):
        return Vector(a * k for a in self)

    __rmul__ = __mul__

    def __truediv__(self, k):
        return Vector(a / k for a in self)

    @property
    def length(self):
        return math.sqrt(sum(a * a for a in self))

    def to_track_quat(self, track, up):
        if (track, up) != ("-Z", "Y"):
            raise ValueError("eje no esperado por la prueba: %s %s" % (track, up))
        return _Quat(self)


class _Quat:
    def __init__(self, v):
        self.v = v

    def to_euler(self):
        x, y, z = self.v
        return (math.atan2(math.hypot(x, y), -z), 0.0, math.atan2(y, x) + math.pi / 2)


class Matrix:
    def __init__(self, loc):
        self.loc = Vector(loc)

    def __matmul__(self, v):
        return self.loc + Vector(v)
