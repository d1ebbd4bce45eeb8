$ErrorActionPreference = 'Stop'
Add-Type -ReferencedAssemblies System.Windows.Forms, System.Drawing -TypeDefinition @'
using System;
using System.Drawing;
using System.Drawing.Drawing2D;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;
using System.Windows.Forms;
public class VtOverlay : Form {
  [DllImport("user32.dll")] public static extern bool SetProcessDPIAware();
  string[] lines; int vx, vy, secs; string stop; DateTime start; int total; double speed = 0.045;
  bool typed; Timer timer;
  public VtOverlay(string data, int vx, int vy, int vw, int vh, int secs, string stop) {
    this.vx = vx; this.vy = vy; this.secs = secs; this.stop = stop; start = DateTime.Now;
    lines = data.Split(new char[]{'\n'}, StringSplitOptions.RemoveEmptyEntries);
    foreach (string l in lines) { string[] f = l.Split('|'); if (f.Length >= 10) total += Letters(Text(f[9])); }
    if (total / speed > 2500) speed = total / 2500.0;
    FormBorderStyle = FormBorderStyle.None; ShowInTaskbar = false; TopMost = true;
    StartPosition = FormStartPosition.Manual; Bounds = new Rectangle(vx, vy, vw, vh);
    BackColor = Color.FromArgb(1, 0, 1); TransparencyKey = BackColor; DoubleBuffered = true;
    timer = new Timer(); timer.Interval = total > 0 ? 30 : 200; timer.Tick += Tick; timer.Start();
  }
  protected override bool ShowWithoutActivation { get { return true; } }
  protected override CreateParams CreateParams { get { CreateParams p = base.CreateParams; p.ExStyle |= 0x80000 | 0x20 | 0x80 | 0x8; return p; } }
  static string Text(string b64) { try { return Encoding.UTF8.GetString(Convert.FromBase64String(b64)); } catch { return null; } }
  static int Letters(string t) { if (t == null) return 0; int i = t.IndexOf('\u0001'); return i >= 0 ? t.Length - i - 1 : t.Length; }
  void Tick(object s, EventArgs e) {
    if ((DateTime.Now - start).TotalSeconds > secs) { Close(); return; }
    try { if (File.Exists(stop) && File.GetLastWriteTime(stop) > start) { Close(); return; } } catch { }
    if (!typed) { Invalidate(); if ((DateTime.Now - start).TotalMilliseconds * speed >= total) { typed = true; timer.Interval = 200; } }
  }
  protected override void OnPaint(PaintEventArgs e) {
    Graphics g = e.Graphics; g.SmoothingMode = SmoothingMode.AntiAlias; g.TextRenderingHint = System.Drawing.Text.TextRenderingHint.AntiAlias;
    int left = (int)((DateTime.Now - start).TotalMilliseconds * speed); int step = 0;
    Rectangle prim = Screen.PrimaryScreen.Bounds; int px = prim.Left - vx, py = prim.Top - vy;
    foreach (string l in lines) {
      string[] f = l.Split('|'); if (f.Length < 10) continue;
      string type = f[0]; int x = int.Parse(f[1]), y = int.Parse(f[2]), w = int.Parse(f[3]), h = int.Parse(f[4]), x2 = int.Parse(f[5]), y2 = int.Parse(f[6]);
      Color c; try { c = ColorTranslator.FromHtml(f[7]); } catch { c = Color.Red; }
      if (c.R == 1 && c.G == 0 && c.B == 1) c = Color.FromArgb(2, 2, 2);
      int th = Math.Max(1, int.Parse(f[8])); string text = Text(f[9]) ?? ""; string label = "";
      int sep = text.IndexOf('\u0001'); if (sep >= 0) { label = text.Substring(0, sep); text = text.Substring(sep + 1); }
      string vis = left <= 0 ? "" : text.Substring(0, Math.Min(left, text.Length)); left -= text.Length;
      float em = Math.Max(18f, th * 5.5f);
      using (Pen pen = new Pen(c, th), shadow = new Pen(Color.FromArgb(170, 0, 0, 0), th + 4)) {
        pen.StartCap = pen.EndCap = shadow.StartCap = shadow.EndCap = LineCap.Round; pen.LineJoin = shadow.LineJoin = LineJoin.Round;
        switch (type) {
          case "rect": g.DrawRectangle(shadow, x, y, w, h); g.DrawRectangle(pen, x, y, w, h); break;
          case "circulo": g.DrawEllipse(shadow, x, y, w, h); g.DrawEllipse(pen, x, y, w, h); break;
          case "linea": g.DrawLine(shadow, x, y, x2, y2); g.DrawLine(pen, x, y, x2, y2); break;
          case "subrayar": int uy = y + Math.Max(4, h); g.DrawLine(shadow, x, uy, x + w, uy); g.DrawLine(pen, x, uy, x + w, uy); break;
          case "flecha": shadow.CustomEndCap = new AdjustableArrowCap(4, 5); pen.CustomEndCap = new AdjustableArrowCap(4, 5);
            g.DrawLine(shadow, x, y, x2, y2); g.DrawLine(pen, x, y, x2, y2); break;
          case "punto": int d = 6 * th; using (Brush b = new SolidBrush(Color.FromArgb(170, 0, 0, 0))) g.FillEllipse(b, x - d / 2 - 2, y - d / 2 - 2, d + 4, d + 4);
            using (Brush b = new SolidBrush(c)) g.FillEllipse(b, x - d / 2, y - d / 2, d, d); break;
          case "resaltar": using (Brush b = new SolidBrush(Color.FromArgb(95, c))) g.FillRectangle(b, x, y, w, h); break;
          case "numero": step++; if (label == "") label = step.ToString(); int dn = Math.Max(38, 10 * th);
            using (Brush b = new SolidBrush(Color.FromArgb(170, 0, 0, 0))) g.FillEllipse(b, x - dn / 2 - 3, y - dn / 2 - 3, dn + 6, dn + 6);
            using (Brush b = new SolidBrush(c)) g.FillEllipse(b, x - dn / 2, y - dn / 2, dn, dn);
            Color ct = (299 * c.R + 587 * c.G + 114 * c.B) / 1000 > 150 ? Color.FromArgb(17, 17, 17) : Color.White;
            using (Font fn = new Font("Segoe UI", 0.55f * dn, FontStyle.Bold, GraphicsUnit.Pixel)) using (Brush b = new SolidBrush(ct)) {
              StringFormat sf = new StringFormat(); sf.Alignment = sf.LineAlignment = StringAlignment.Center; g.DrawString(label, fn, b, new RectangleF(x - dn / 2, y - dn / 2, dn, dn), sf); }
            if (vis != "") { SizeF all = Measure(g, text, em, 700); Outline(g, vis, em, new RectangleF(x + dn / 2 + 10, y - all.Height / 2, 700, 2000), c, false); }
            break;
        }
      }
      if (type == "numero" || vis == "") continue;
      if (type == "aviso") { float band = Math.Min(0.7f * prim.Width, 1100); float sz = Math.Max(22f, em);
        Outline(g, vis, sz, new RectangleF(px + (prim.Width - band) / 2, py + 90, band, 2000), c, true); }
      else if (type == "texto") Outline(g, vis, em, new RectangleF(x, y, 700, 2000), c, false);
      else if (type == "punto") Outline(g, vis, em, new RectangleF(x + 3 * th + 8, y, 700, 2000), c, false);
      else { float top = y - Measure(g, text, em, 700).Height - 8; if (top < 0) top = y + h + 8; Outline(g, vis, em, new RectangleF(x, top, 700, 2000), c, false); }
    }
  }
  static SizeF Measure(Graphics g, string t, float em, int w) { using (Font f = new Font("Segoe UI", em, FontStyle.Bold, GraphicsUnit.Pixel)) return g.MeasureString(t, f, w); }
  static void Outline(Graphics g, string t, float em, RectangleF r, Color c, bool center) {
    using (GraphicsPath p = new GraphicsPath()) {
      StringFormat sf = new StringFormat(); if (center) sf.Alignment = StringAlignment.Center;
      p.AddString(t, new FontFamily("Segoe UI"), (int)FontStyle.Bold, em, r, sf);
      using (Pen o = new Pen(Color.FromArgb(220, 0, 0, 0), Math.Max(3f, em / 6))) { o.LineJoin = LineJoin.Round; g.DrawPath(o, p); }
      using (Brush b = new SolidBrush(c)) g.FillPath(b, p);
    }
  }
}
'@
[VtOverlay]::SetProcessDPIAware() | Out-Null
[System.Windows.Forms.Application]::EnableVisualStyles()
$d=[Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('